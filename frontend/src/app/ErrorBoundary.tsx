import { Component, Suspense, lazy, type ErrorInfo, type ReactNode } from 'react';
import { Button } from 'antd';

// The warning picture is fetched only when a view has failed.
const Result = lazy(() => import('antd/es/result'));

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
