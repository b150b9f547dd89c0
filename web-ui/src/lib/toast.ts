const LONG_MARKERS = ["失败", "错误", "无法", "超时", "异常", "不可用", "被拒"];

export function isFailureText(text: string): boolean {
  return LONG_MARKERS.some((m) => text.includes(m));
}

// A failure stays long enough to be read, also when its text says so in
// other words than the usual ones.
export function toastDuration(text: string, failed = false): number {
  return failed || isFailureText(text) ? 6000 : 3200;
}
