import { Component, Suspense, lazy, type ComponentType, type ErrorInfo, type ReactNode } from 'react';
import { Button } from 'antd';

interface WarningProps {
  status: 'warning';
  title: ReactNode;
  extra: ReactNode;
}
function PlainWarning({ title, extra }: WarningProps) {
  return (
    <div role="alert">
      <div>{title}</div>
      {extra}
    </div>
  );
}
// The warning picture is fetched only when a view has failed; when even that fails (the
// service is gone), the words and the button stand alone.
const Result = lazy<ComponentType<WarningProps>>(() =>
  import('antd/es/result').then(
    (m) => ({ default: m.default as ComponentType<WarningProps> }),
    () => ({ default: PlainWarning }),
  ),
);

interface State {
  failed: boolean;
}

// Keeps the shell (sidebar, player) alive when one view fails to draw.
export class ErrorBoundary extends Component<{ children: ReactNode; fallback?: ReactNode }, State> {
  state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error('view render failed:', error, info.componentStack);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    if (this.props.fallback !== undefined) return this.props.fallback;
    return (
      <Suspense fallback={null}>
        <Result
          status="warning"
          title="界面渲染失败"
          extra={
            <Button type="primary" onClick={() => this.setState({ failed: false })}>
              重试
            </Button>
          }
        />
      </Suspense>
    );
  }
}
