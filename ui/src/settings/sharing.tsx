// The sharing card: the engine served over the tailnet, or not.
import { useEffect, useState } from 'preact/hooks';
import { api, type Tailnet } from '../api';
import { Callout, CopyButton, EmptyText } from '../components';
import { useAction } from '../hooks';
import { MACHINE } from '../platform';

export function SharingCard({ onUrl }: { onUrl: (url: string | undefined) => void }) {
  const [record, setRecord] = useState<Tailnet | undefined>(undefined);
  const action = useAction();
  const run = action.run;
  useEffect(() => {
    void run(async () => setRecord((await api.tailnet()).tailnet));
  }, [run]);
  useEffect(() => onUrl(record && record.serving && record.url ? record.url : undefined), [record, onUrl]);
  const flip = () => {
    if (!record) return;
    void action.run(async () => setRecord((await api.setTailnet(!record.serving)).tailnet));
  };
  return (
    <section class="card">
      <h2>Sharing over Tailscale</h2>
      <p class="muted">
        The engine listens on {MACHINE.this} only. Sharing asks Tailscale to serve it over HTTPS to devices signed in to
        your tailnet, and to nobody else. It is never put on the internet.
      </p>
      {!record && !action.error ? <EmptyText>Asking Tailscale…</EmptyText> : null}
      {record ? (
        <div class="row">
          <span class={record.serving ? 'badge live' : 'badge hand'}>
            {record.serving ? 'Shared with your tailnet' : 'Not shared'}
          </span>
          {record.url ? <code>{record.url}</code> : null}
          {record.url && record.serving ? <CopyButton text={record.url} /> : null}
          <span class="spacer" />
          <button type="button" disabled={action.busy || (!record.host && !record.serving)} onClick={flip}>
            {action.busy ? 'Working…' : record.serving ? 'Stop sharing' : 'Share with my tailnet'}
          </button>
        </div>
      ) : null}
      {record?.funnel ? (
        <Callout>
          Tailscale Funnel is on for this port: that is the public internet. Stop sharing and start again to turn it
          off.
        </Callout>
      ) : null}
      {record?.error ? <Callout kind="warn">{record.error}</Callout> : null}
      {action.error ? <Callout>{action.error}</Callout> : null}
    </section>
  );
}
