// A save that the core has not answered after a while is most likely held by
// the keyring: reading or writing the relay key waits as long as the
// keyring's unlock prompt is open. The dialog then says so and lets the user
// cancel the keychain call. The core cannot tell the page that a prompt is
// up, so the page infers it from the time the save has waited (setTimeout,
// so a test's page clock moves it).
import { useEffect, useState } from 'react';

// Far above what an unlocked keyring takes, short against a prompt.
export const keyringHintMs = 2000;

export type KeyringCancel = '' | 'cancelling' | 'cancelled' | 'nothing';

// True once `active` has lasted `keyringHintMs`; false as soon as it ends.
export function useKeyringWait(active: boolean): boolean {
  const [waiting, setWaiting] = useState(false);
  useEffect(() => {
    if (!active) {
      setWaiting(false);
      return;
    }
    const timer = setTimeout(() => setWaiting(true), keyringHintMs);
    return () => clearTimeout(timer);
  }, [active]);
  return active && waiting;
}

// What waits on the keyring: reading the saved key, or saving.
export type KeyringStep = 'read' | 'save';

export function keyringWaitText(step: KeyringStep): string {
  return step === 'read'
    ? '正在等待系统钥匙环：可能有解锁提示正等你输入密码。解锁后会读取已保存的配置，也可以取消。'
    : '正在等待系统钥匙环：可能有解锁提示正等你输入密码。解锁后会继续保存，也可以取消。';
}

// What the dialog says about a cancel: a cancelled wait, or none to cancel.
export function keyringCancelText(state: KeyringCancel, step: KeyringStep): string {
  switch (state) {
    case 'cancelled':
      return step === 'read' ? '已取消：钥匙环的解锁请求已关闭，未读取已保存的配置。' : '已取消：钥匙环的解锁请求已关闭，没有保存任何更改。';
    case 'nothing':
      return '没有操作在等待钥匙环，仍在等待本地核心的回应。';
    default:
      return '';
  }
}
