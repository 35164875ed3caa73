import type { ThemeConfig } from 'antd';

// antd's default greens, reds, ambers and greys, and white on our sky blue, read below 4.5:1;
// these are the nearest shades that do not (src/app/contrast.test.ts checks them).
export const lightTheme: ThemeConfig = {
  token: {
    colorPrimary: '#0277b5',
    colorPrimaryHover: '#0369a1',
    colorPrimaryActive: '#075985',
    colorInfo: '#0369a1',
    colorLink: '#0277b5',
    colorPrimaryBg: '#e0f2fe',
    controlItemBgActive: '#e0f2fe',
    colorInfoBg: '#e0f2fe',
    colorInfoBorder: '#bae6fd',
    // Darker seeds would give muddy tints of their own: the light ones are kept as they were.
    colorSuccess: '#15803d',
    colorSuccessBg: '#f0fdf4',
    colorSuccessBorder: '#bbf7d0',
    colorWarning: '#b45309',
    colorWarningBg: '#fffbeb',
    colorWarningBorder: '#fde68a',
    colorError: '#c42020',
    colorBgBase: '#f8fafc',
    colorBgContainer: '#ffffff',
    colorText: '#0f172a',
    colorTextSecondary: '#475569',
    colorTextTertiary: '#5b6b80',
    colorTextDescription: '#5b6b80',
    colorTextPlaceholder: '#64748b',
    colorBorder: '#e2e8f0',
    // The player's cyan tag.
    cyan7: '#0e7490',
    borderRadius: 8,
  },
  components: {
    // The selected item's text sits on the tinted background.
    Menu: { itemSelectedColor: '#0369a1' },
  },
};
