// The admin's settings: sharing over the tailnet, access tokens, the secrets jobs ask for, the engine.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { useData, useOverview } from '../hooks';
import { TokensCard } from './access';
import { EngineCard } from './engine';
import { SecretsCard } from './secrets';
import { SharingCard } from './sharing';

export function SettingsPage() {
  const overview = useOverview();
  const settings = useData(() => api.settings(), []);
  const [shareUrl, setShareUrl] = useState<string | undefined>(undefined);
  const port = settings.data?.settings?.port ?? 8710;
  return (
    <div class="settings">
      <nav class="crumbs">
        <a href="#/">Overview</a> / Settings
      </nav>
      <h1>Settings</h1>
      <SharingCard onUrl={setShareUrl} />
      <TokensCard shareUrl={shareUrl} port={port} overview={overview.data} />
      <SecretsCard overview={overview.data} />
      <EngineCard settings={settings} />
    </div>
  );
}
