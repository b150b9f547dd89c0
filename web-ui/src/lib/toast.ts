const LONG_MARKERS = ["失败", "错误", "无法", "超时", "异常", "不可用", "被拒"];

export function toastDuration(text: string): number {
  return LONG_MARKERS.some((m) => text.includes(m)) ? 6000 : 3200;
}
