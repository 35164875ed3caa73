import { LoadingOutlined } from '@ant-design/icons';

// A button's busy state whose spinner stays out of the button's name (antd's reads "loading").
export const busy = (on: boolean) => (on ? { icon: <LoadingOutlined aria-hidden /> } : false);
