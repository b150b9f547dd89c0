// Direction of numbers, dates, versions and prices inside translated text.
// In a right-to-left sentence a left-to-right run such as "2027-03-31",
// "1.0.107" or "29.90" must keep its own order and must not pull the
// punctuation around it along: the run is wrapped in first-strong isolate
// and pop-directional isolate marks, which every text renderer honours and
// which render as nothing.

const FIRST_STRONG_ISOLATE = "\u2068";
const POP_DIRECTIONAL_ISOLATE = "\u2069";

export function isolated(value: unknown): string {
  const text = String(value ?? "");
  return text === "" ? text : `${FIRST_STRONG_ISOLATE}${text}${POP_DIRECTIONAL_ISOLATE}`;
}
