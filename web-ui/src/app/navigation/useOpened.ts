// Where a page, a dialog or a panel opens: `key` names what shows, and each
// new one tells the page's opening guard, so the second press of the double
// click that opened it does nothing on it.
import { useLayoutEffect } from "react";
import { openedNow } from "../../lib/openingGuard";

export function useOpened(key: unknown = true): void {
  useLayoutEffect(() => {
    openedNow();
  }, [key]);
}
