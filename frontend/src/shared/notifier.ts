import type { App } from 'antd';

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

export function messageNotifier(message: MessageApi): Notifier {
  return {
    success: (text) => void message.success(text),
    info: (text) => void message.info(text),
    warning: (text) => void message.warning(text),
    error: (text) => void message.error(text),
    loading: (key, text) => void message.loading({ key, content: text, duration: 0 }),
    close: (key) => message.destroy(key),
  };
}

let keySeq = 0;

// A fresh key per loading toast, so parallel work never closes another's toast.
export function nextToastKey(prefix: string): string {
  keySeq += 1;
  return `${prefix}-${keySeq}`;
}
