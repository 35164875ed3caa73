import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { App } from 'antd';
import { DEFAULT_SETTINGS } from '../../app/settings';
import { copyMeta } from '../../app/handlers';
import { SourceScriptHost } from '../../script-host';
import { SettingsView } from './SettingsView';

describe('SettingsView', () => {
  it('names every field, select and slider', () => {
    const html = renderToStaticMarkup(
      <App>
        <SettingsView
          settings={{ ...DEFAULT_SETTINGS }}
          onUpdateSettings={() => {}}
          soundSourceMeta={copyMeta(SourceScriptHost.getInstance().meta)}
          onSelectDir={() => {}}
          onReloadSource={async () => true}
        />
      </App>,
    );
    const named = (role: string) =>
      [...html.matchAll(new RegExp(`<[a-z]+ [^>]*role="${role}"[^>]*>`, 'g'))].map(
        (m) => /aria-label="([^"]*)"/.exec(m[0])?.[1],
      );
    expect(named('combobox')).toEqual(['文件命名规则', '首选下载音质']);
    expect(named('slider')).toEqual(['最大并发下载数']);
    expect(named('switch')).toHaveLength(6);
    expect(named('switch')).not.toContain(undefined);
    expect(html).toMatch(/<input [^>]*aria-label="默认保存路径"/);
  });
});
