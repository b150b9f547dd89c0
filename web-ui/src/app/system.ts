// Leaving the page: a link in the user's browser, a text on the clipboard.
import { invoke } from "../bridge/invoke";

export async function openExternal(url: string): Promise<boolean> {
  try {
    const r = await invoke("open_external_url", { url });
    return r.ok === true;
  } catch {
    return false;
  }
}

export async function copyText(value: string): Promise<boolean> {
  if (!value) return false;
  try {
    const r = await invoke("copy_to_clipboard", { text: value });
    if (r.ok) return true;
  } catch {
    /* falls back below */
  }
  try {
    await navigator.clipboard.writeText(value);
    return true;
  } catch {
    return false;
  }
}
