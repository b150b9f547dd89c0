// Dates as the locale writes them: numeric year, two-digit month, day, hour
// and minute on a 24-hour clock. A value that is no valid date comes back as
// its text.

export function formatDateTimeIn(value: unknown, localeTag: string): string {
  // An absent value is no date (new Date(null) would read as 1970).
  if (value === null || value === undefined) return "";
  const date = value instanceof Date ? value : new Date(value as string | number);
  if (Number.isNaN(date.getTime())) return String(value);
  return new Intl.DateTimeFormat(localeTag, {
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  }).format(date);
}
