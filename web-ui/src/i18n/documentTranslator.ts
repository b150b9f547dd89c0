// The document layer: translates the rendered document below #root in place.
// Each text node and each of four attributes remembers the source text the
// page wrote and the last text this layer wrote, so a page change is told
// apart from our own write and every language switch starts from the source.

import { RIGHT_TO_LEFT, type LanguageCode } from "./languages";

export const TRANSLATED_ATTRIBUTES = ["placeholder", "title", "aria-label", "alt"] as const;
const SKIP_SELECTOR = "script, style, [data-i18n-skip]";
const ELEMENT_NODE = 1;
const TEXT_NODE = 3;
const DOCUMENT_FRAGMENT_NODE = 11;
const SHOW_TEXT = 0x4;

interface NodeRecord {
  source: string;
  written?: string;
}

type Translate = (text: string, language: LanguageCode) => string;

export class DocumentTranslator {
  // Held weakly, so records vanish with their nodes.
  private readonly textRecords = new WeakMap<Text, NodeRecord>();
  private readonly attributeRecords = new WeakMap<Element, Map<string, NodeRecord>>();
  private observer: MutationObserver | null = null;
  private language: LanguageCode = "zh-CN";

  constructor(
    private readonly doc: Document,
    private readonly translate: Translate,
  ) {}

  // Called once at start and whenever the language in use changes.
  apply(language: LanguageCode): void {
    this.language = language;
    const root = this.doc.documentElement;
    root.setAttribute("lang", language);
    // Arabic lays the whole page out from right to left (header, cards,
    // navigation, dialogs); the style sheet adds what direction alone does
    // not mirror (arrows, aligned text).
    root.setAttribute("dir", RIGHT_TO_LEFT.has(language) ? "rtl" : "ltr");
    this.doc.body?.setAttribute("data-locale", language);

    this.disconnect();
    const mount = this.doc.getElementById("root");
    if (!mount) return;
    this.translateSubtree(mount);
    const View = this.doc.defaultView;
    if (!View?.MutationObserver) return;
    this.observer = new View.MutationObserver((mutations) => this.onMutations(mutations));
    this.observer.observe(mount, {
      childList: true,
      subtree: true,
      characterData: true,
      attributes: true,
      attributeFilter: [...TRANSLATED_ATTRIBUTES],
    });
  }

  disconnect(): void {
    this.observer?.disconnect();
    this.observer = null;
  }

  translateSubtree(node: Node): void {
    if (node.nodeType === TEXT_NODE) {
      this.translateTextNode(node as Text);
      return;
    }
    const isElement = node.nodeType === ELEMENT_NODE;
    if (!isElement && node.nodeType !== DOCUMENT_FRAGMENT_NODE) return;
    if (isElement) this.translateElement(node as Element);

    const texts = this.doc.createTreeWalker(node, SHOW_TEXT);
    for (let text = texts.nextNode(); text; text = texts.nextNode()) {
      this.translateTextNode(text as Text);
    }
    for (const element of Array.from((node as Element | DocumentFragment).querySelectorAll("*"))) {
      this.translateElement(element);
    }
  }

  private onMutations(mutations: MutationRecord[]): void {
    for (const mutation of mutations) {
      if (mutation.type === "childList") {
        mutation.addedNodes.forEach((added) => this.translateSubtree(added));
      } else if (mutation.type === "characterData") {
        if (mutation.target.nodeType === TEXT_NODE) this.translateTextNode(mutation.target as Text);
      } else if (mutation.type === "attributes") {
        if (mutation.target.nodeType === ELEMENT_NODE) this.translateElement(mutation.target as Element);
      }
    }
  }

  private translateTextNode(node: Text): void {
    const parent = node.parentElement;
    if (parent && parent.closest(SKIP_SELECTOR)) return;
    const current = node.data;
    const translated = this.next(this.textRecords.get(node), current, (record) => this.textRecords.set(node, record));
    if (translated !== current) node.data = translated;
  }

  private translateElement(element: Element): void {
    if (element.closest(SKIP_SELECTOR)) return;
    for (const name of TRANSLATED_ATTRIBUTES) {
      const current = element.getAttribute(name);
      if (current === null) continue;
      let records = this.attributeRecords.get(element);
      if (!records) {
        records = new Map();
        this.attributeRecords.set(element, records);
      }
      const map = records;
      const translated = this.next(map.get(name), current, (record) => map.set(name, record));
      if (translated !== current) element.setAttribute(name, translated);
    }
  }

  // Source and last-written bookkeeping shared by text nodes and attributes.
  private next(record: NodeRecord | undefined, current: string, store: (record: NodeRecord) => void): string {
    let entry = record;
    if (!entry) {
      entry = { source: current };
      store(entry);
    } else if (entry.written === undefined || current !== entry.written) {
      entry.source = current;
    }
    const translated = this.translate(entry.source, this.language);
    entry.written = translated;
    return translated;
  }
}
