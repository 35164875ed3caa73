import { useState } from 'react';
import { ConfigProvider, Layout, Menu } from 'antd';
import { CustomerServiceOutlined, DownloadOutlined, SearchOutlined, SettingOutlined, UnorderedListOutlined } from '@ant-design/icons';
import zhCN from 'antd/locale/zh_CN';
import { lightTheme } from './theme';
import { NAV_ITEMS, type ViewKey } from './navigation';

const ICONS: Record<ViewKey, JSX.Element> = {
  search: <SearchOutlined />,
  batch: <UnorderedListOutlined />,
  downloads: <DownloadOutlined />,
  settings: <SettingOutlined />,
};

export default function App() {
  const [view, setView] = useState<ViewKey>('search');
  return (
    <ConfigProvider theme={lightTheme} locale={zhCN}>
      <Layout className="app-root">
        <Layout.Sider width={240} theme="light" className="app-sider">
          <div className="app-logo">
            <div className="app-logo-mark">♪</div>
            <div>
              <div className="app-logo-title">Brisel音乐下载器</div>
              <div className="app-logo-sub">YorVi Downloader</div>
            </div>
          </div>
          <Menu
            mode="inline"
            selectedKeys={[view]}
            onClick={(e) => setView(e.key as ViewKey)}
            items={NAV_ITEMS.map((item) => ({ key: item.key, icon: ICONS[item.key], label: item.label }))}
          />
          <div className="app-source-badge">
            <CustomerServiceOutlined /> 在线就绪
          </div>
        </Layout.Sider>
        <Layout className="app-main">
          <Layout.Content className="app-view" data-view={view} />
          <div className="app-player" />
        </Layout>
      </Layout>
    </ConfigProvider>
  );
}
