import { DoubleLeftOutlined, DoubleRightOutlined, LeftOutlined, RightOutlined } from '@ant-design/icons';

// antd's page buttons in its own markup, but named in Chinese: its icons would read "left",
// "right", "double-left" to a screen reader.
const link = 'ant-pagination-item-link';

function jump(name: string, icon: JSX.Element) {
  return (
    <a className={link} aria-label={name}>
      <div className="ant-pagination-item-container" aria-hidden>
        {icon}
        <span className="ant-pagination-item-ellipsis">•••</span>
      </div>
    </a>
  );
}

export const PAGER_ICONS = {
  prevIcon: (
    <button className={link} type="button" tabIndex={-1} aria-label="上一页">
      <LeftOutlined aria-hidden />
    </button>
  ),
  nextIcon: (
    <button className={link} type="button" tabIndex={-1} aria-label="下一页">
      <RightOutlined aria-hidden />
    </button>
  ),
  jumpPrevIcon: jump('向前 5 页', <DoubleLeftOutlined className={`${link}-icon`} />),
  jumpNextIcon: jump('向后 5 页', <DoubleRightOutlined className={`${link}-icon`} />),
};
