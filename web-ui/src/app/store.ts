// A screen's state: a pure reducer, and the latest state readable at once by
// timers and late answers (a dispatch takes effect before it returns; React
// renders it with the next batch).
import { useCallback, useRef, useState } from "react";

export interface Store<S, A> {
  state: S;
  get: () => S;
  dispatch: (action: A) => void;
}

const EVERY_FIELD_RENDERED: readonly never[] = [];

// `unrendered` names the fields no screen reads (book-keeping such as the
// last byte counters): a change to them alone renders nothing, and they are
// read through get(), never from `state`. Pass a constant list.
export function useStore<S extends object, A>(
  reducer: (state: S, action: A) => S,
  init: () => S,
  unrendered: readonly (keyof S)[] = EVERY_FIELD_RENDERED,
): Store<S, A> {
  const [state, setState] = useState(init);
  const latest = useRef(state);
  const rendered = useRef(state);
  const get = useCallback(() => latest.current, []);
  const dispatch = useCallback(
    (action: A) => {
      const next = reducer(latest.current, action);
      if (next === latest.current) return;
      latest.current = next;
      if (!renderedChange(rendered.current, next, unrendered)) return;
      rendered.current = next;
      setState(next);
    },
    [reducer, unrendered],
  );
  return { state, get, dispatch };
}

// Whether `next` differs from `prev` in a field the screens read.
export function renderedChange<S extends object>(prev: S, next: S, unrendered: readonly (keyof S)[]): boolean {
  if (prev === next) return false;
  for (const key of Object.keys(next) as (keyof S)[]) {
    if (!unrendered.includes(key) && !Object.is(prev[key], next[key])) return true;
  }
  return false;
}

// The previous state when nothing changed, so an answer that changes nothing
// renders nothing.
export function settle<S extends object>(prev: S, next: S): S {
  return renderedChange(prev, next, EVERY_FIELD_RENDERED) ? next : prev;
}
