import { type Component, type ComponentChildren, type FunctionComponent, h } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, type Run, type State } from './api';
import { stateWords } from './format';

export function StateBadge({ state, word = true }: { state: State; word?: boolean }) {
  return (
    <span class={`state state-${state}`}>
      <span class="dot" aria-hidden="true" />
      {word ? <span class="word">{stateWords(state)}</span> : <span class="sr-only">{stateWords(state)}</span>}
    </span>
  );
}

export function ShortSha({ sha }: { sha: string }) {
  return <code class="sha">{(sha ?? '').slice(0, 8)}</code>;
}

export function RefLabel({ run }: { run: Pick<Run, 'pr' | 'branch' | 'label'> }) {
  return (
    <span class="ref">
      {run.pr ? `#${run.pr}` : run.branch}
      {run.label ? <span class="pill">{run.label}</span> : null}
    </span>
  );
}

export function Callout({
  kind = 'error',
  children,
}: {
  kind?: 'error' | 'warn' | 'info';
  children: ComponentChildren;
}) {
  return (
    <div class={`callout callout-${kind}`} role={kind === 'error' ? 'alert' : undefined}>
      {children}
    </div>
  );
}

export function EmptyText({ children }: { children: ComponentChildren }) {
  return <p class="empty">{children}</p>;
}

export function Modal({
  title,
  onClose,
  children,
}: {
  title: string;
  onClose: () => void;
  children: ComponentChildren;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal?.();
  }, []);
  return (
    <dialog
      ref={ref}
      class="modal"
      aria-label={title}
      onCancel={(e) => {
        e.preventDefault();
        onClose();
      }}
      onClick={(e) => {
        if (e.target === ref.current) onClose();
      }}
    >
      <div class="modal-body">
        <div class="modal-head">
          <h2>{title}</h2>
          <button type="button" class="quiet close" aria-label="Close" onClick={onClose}>
            ✕
          </button>
        </div>
        {children}
      </div>
    </dialog>
  );
}

// The top bar's logo: the icon's figure, two stages done and one under way.
export function Mark({ size = 22 }: { size?: number }) {
  return (
    <svg class="mark" width={size} height={size} viewBox="0 0 64 64" aria-hidden="true">
      <rect x="8" y="30.5" width="48" height="3" rx="1.5" fill="#b4bac4" />
      <rect x="15" y="30" width="18" height="4" fill="currentColor" />
      <circle cx="15" cy="32" r="6" fill="currentColor" />
      <circle cx="33" cy="32" r="6" fill="currentColor" />
      <circle cx="49" cy="32" r="4.5" fill="var(--bg)" stroke="#35aee2" stroke-width="2.5" />
    </svg>
  );
}

// The component drawn again only when one of its props is no longer the same value (or object) as before.
// It is drawn as a child of the memo, so its own state and hooks still draw it whenever they change.
export function memo<P extends object>(fn: FunctionComponent<P>): FunctionComponent<P> {
  function changed(this: Component<P>, next: P): boolean {
    const prev = this.props as Record<string, unknown>;
    const now = next as Record<string, unknown>;
    for (const key in now) if (now[key] !== prev[key]) return true;
    for (const key in prev) if (!(key in now)) return true;
    return false;
  }
  function Memo(this: Component<P>, props: P) {
    this.shouldComponentUpdate = changed;
    return h(fn, props);
  }
  return Memo;
}

export function CopyButton({ text, label = 'Copy' }: { text: string; label?: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(t);
  }, [copied]);
  return (
    <button
      type="button"
      class="quiet small"
      onClick={() => {
        void navigator.clipboard?.writeText(text).then(
          () => setCopied(true),
          () => setCopied(false),
        );
      }}
    >
      {copied ? 'Copied' : label}
    </button>
  );
}

// A page kept in a module of its own and loaded when it is first shown (or asked for ahead by `load`).
export function lazyPage<P extends object>(
  get: () => Promise<FunctionComponent<P>>,
): FunctionComponent<P> & { load: () => Promise<unknown> } {
  let page: FunctionComponent<P> | undefined;
  let loading: Promise<FunctionComponent<P>> | undefined;
  const load = () => {
    loading ??= get().then(
      (p) => (page = p),
      (e) => {
        loading = undefined; // a later showing tries again
        throw e;
      },
    );
    return loading;
  };
  function Lazy(props: P) {
    // Whether this showing drew the page: a load that ends between the first drawing and its effects (the
    // preload, most often) must still draw it, so the effect asks what was drawn, not whether it has loaded.
    const [drawn, setDrawn] = useState(page !== undefined);
    const [error, setError] = useState<string | undefined>(undefined);
    useEffect(() => {
      if (drawn) return;
      let current = true;
      load().then(
        () => current && setDrawn(true),
        (e) => current && setError(errorText(e)),
      );
      return () => {
        current = false;
      };
    }, [drawn]);
    if (page) return h(page, props);
    return error ? <Callout>{error}</Callout> : <EmptyText>Loading…</EmptyText>;
  }
  return Object.assign(Lazy, { load });
}
