import type { App } from 'antd';
import {
  CheckCircleFilled,
  CloseCircleFilled,
  ExclamationCircleFilled,
  InfoCircleFilled,
  LoadingOutlined,
} from '@ant-design/icons';

// The toasts the handlers show. A loading toast stays until the code that opened it closes
// it with the same key.
export interface Notifier {
  success(text: string): void;
  info(text: string): void;
  warning(text: string): void;
  error(text: string): void;
  loading(key: string, text: string): void;
  close(key: string): void;
}

type MessageApi = ReturnType<typeof App.useApp>['message'];

// antd's own toast icons carry English names ("check-circle"); these stay out of what is read.
export function messageNotifier(message: MessageApi): Notifier {
  return {
    success: (text) => void message.success({ content: text, icon: <CheckCircleFilled aria-hidden /> }),
    info: (text) => void message.info({ content: text, icon: <InfoCircleFilled aria-hidden /> }),
    warning: (text) => void message.warning({ content: text, icon: <ExclamationCircleFilled aria-hidden /> }),
    error: (text) => void message.error({ content: text, icon: <CloseCircleFilled aria-hidden /> }),
    loading: (key, text) => void message.loading({ key, content: text, duration: 0, icon: <LoadingOutlined aria-hidden /> }),
    close: (key) => message.destroy(key),
  };
}

let keySeq = 0;

// A fresh key per loading toast, so parallel work never closes another's toast.
export function nextToastKey(prefix: string): string {
  keySeq += 1;
  return `${prefix}-${keySeq}`;
}
