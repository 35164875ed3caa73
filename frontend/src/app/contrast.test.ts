import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { theme } from 'antd';
import { lightTheme } from './theme';

// WCAG 2 contrast of two colours, the first drawn over the second when it is see-through.
function rgb(c: string, under = [255, 255, 255]): number[] {
  const hex = /^#([0-9a-f]{6})$/i.exec(c);
  if (hex) return [0, 2, 4].map((i) => parseInt(hex[1].slice(i, i + 2), 16));
  const short = /^#([0-9a-f]{3})$/i.exec(c);
  if (short) return [...short[1]].map((d) => parseInt(d + d, 16));
  const m = /^rgba?\(([^)]*)\)$/.exec(c.replace(/\s/g, ''));
  if (!m) throw new Error(`no colour: ${c}`);
  const [r, g, b, a = 1] = m[1].split(',').map(Number);
  return [r, g, b].map((v, i) => v * a + under[i] * (1 - a));
}
function luminance([r, g, b]: number[]): number {
  const lin = (v: number) => (v / 255 <= 0.03928 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}
export function contrast(fg: string, bg: string): number {
  const back = rgb(bg);
  const [x, y] = [luminance(rgb(fg, back)), luminance(back)];
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}

const token = theme.getDesignToken(lightTheme) as unknown as Record<string, string>;
const menu = lightTheme.components?.Menu ?? {};
const colour = (name: string) => token[name] ?? name;

describe('theme contrast', () => {
  it('measures as WCAG does', () => {
    expect(contrast('#000000', '#ffffff')).toBeCloseTo(21, 5);
    expect(contrast('#777777', '#ffffff')).toBeCloseTo(4.48, 2);
    expect(contrast('rgba(0,0,0,0.45)', '#ffffff')).toBeCloseTo(3.36, 1);
  });

  // What antd draws with the tokens: text on its background.
  it.each([
    ['white on primary buttons', 'colorTextLightSolid', 'colorPrimary'],
    ['white on hovered primary buttons', 'colorTextLightSolid', 'colorPrimaryHover'],
    ['white on danger buttons', 'colorTextLightSolid', 'colorError'],
    ['primary text (tabs, pages, links)', 'colorPrimary', 'colorBgContainer'],
    ['selected menu item', String(menu.itemSelectedColor ?? token.colorPrimary), 'controlItemBgActive'],
    ['body text', 'colorText', 'colorBgBase'],
    ['secondary text', 'colorTextSecondary', 'colorBgBase'],
    ['tertiary text', 'colorTextTertiary', 'colorBgContainer'],
    ['descriptions (empty lists)', 'colorTextDescription', 'colorBgContainer'],
    ['placeholders', 'colorTextPlaceholder', 'colorBgContainer'],
    ['success tags', 'colorSuccess', 'colorSuccessBg'],
    ['processing tags', 'colorInfo', 'colorInfoBg'],
    ['warning tags', 'colorWarning', 'colorWarningBg'],
    ['error tags', 'colorError', 'colorErrorBg'],
    ['blue tags', 'blue7', 'blue1'],
    ['cyan tags', 'cyan7', 'cyan1'],
    ['purple tags', 'purple7', 'purple1'],
  ])('%s', (_, fg, bg) => {
    expect(contrast(colour(fg), colour(bg))).toBeGreaterThanOrEqual(4.5);
  });
});

// The declarations of one rule of the page's own style sheets.
const css = ['src/app/app.css', 'src/components/components.css', 'src/views/views.css', 'src/views/downloads/downloads.css', 'src/views/settings/settings.css']
  .map((f) => readFileSync(f, 'utf8'))
  .join('\n');
function decl(selector: string, prop: string): string {
  const esc = selector.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const rule = new RegExp(`(?:^|[}\\n])\\s*${esc}\\s*\\{([^}]*)\\}`).exec(css);
  if (!rule) throw new Error(`no rule ${selector}`);
  const value = new RegExp(`(?:^|;)\\s*${prop}\\s*:\\s*([^;]+)`).exec(rule[1]);
  if (!value) throw new Error(`no ${prop} in ${selector}`);
  return value[1].trim();
}

describe('page style contrast', () => {
  const white = '#ffffff';
  const page = '#f8fafc';
  it.each([
    ['.quality-flac', 'color', ['.quality-flac', 'background']],
    ['.quality-320', 'color', ['.quality-320', 'background']],
    ['.quality-128', 'color', ['.quality-128', 'background']],
    ['.quality-flac:hover', 'background', ['.quality-flac', 'color'], true],
    ['.quality-320:hover', 'background', ['.quality-320', 'color'], true],
    ['.quality-128:hover', 'background', ['.quality-128', 'color'], true],
    ['.app-logo-sub', 'color', white],
    ['.app-source-badge', 'color', white],
    ['.source-badge-ready', 'color', white],
    ['.source-badge-sub', 'color', white],
    ['.hint-label', 'color', white],
    ['.batch-note', 'color', white],
    ['.result-bar', 'color', page],
    ['.result-bar b', 'color', page],
    ['.btn-green.ant-btn-primary:not(:disabled)', 'background', white],
    ['.btn-green.ant-btn-primary:not(:disabled):hover', 'background', white],
    ['.player-sub', 'color', white],
    ['.player-time', 'color', white],
    ['.task-sub', 'color', white],
    ['.task-hint', 'color', white],
    ['.task-note', 'color', white],
    ['.task-error', 'color', white],
    ['.task-queued', 'color', white],
    ['.task-speed', 'color', white],
    ['.task-bytes', 'color', white],
    ['.setting-desc', 'color', white],
    ['.source-name', 'color', white],
    ['.source-platforms', 'color', white],
    ['.source-note', 'color', white],
    ['.keyboard-help li', 'color', white],
    ['.keyboard-help kbd', 'color', white],
    ['.skip-link', 'color', ['.skip-link', 'background']],
  ] as Array<[string, string, string | [string, string], boolean?]>)('%s %s', (selector, prop, against) => {
    const other = typeof against === 'string' ? against : decl(...against);
    expect(contrast(decl(selector, prop), other)).toBeGreaterThanOrEqual(4.5);
  });
});
