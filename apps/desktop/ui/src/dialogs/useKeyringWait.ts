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

// What the dialog says about a cancel: its course, then how the save ended.
export function keyringCancelText(state: KeyringCancel): string {
  switch (state) {
    case 'cancelled':
      return '已取消：钥匙环的解锁请求已关闭，没有保存任何更改。';
    case 'nothing':
      return '没有操作在等待钥匙环，保存仍在进行。';
    default:
      return '';
  }
}
