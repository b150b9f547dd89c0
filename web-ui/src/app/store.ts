// A screen's state: a pure reducer, and the latest state readable at once by
// timers and late answers (a dispatch takes effect before it returns; React
// renders it with the next batch).
import { useCallback, useRef, useState } from "react";

export interface Store<S, A> {
  state: S;
  get: () => S;
  dispatch: (action: A) => void;
}

export function useStore<S, A>(reducer: (state: S, action: A) => S, init: () => S): Store<S, A> {
  const [state, setState] = useState(init);
  const latest = useRef(state);
  const get = useCallback(() => latest.current, []);
  const dispatch = useCallback(
    (action: A) => {
      const next = reducer(latest.current, action);
      if (next === latest.current) return;
      latest.current = next;
      setState(next);
    },
    [reducer],
  );
  return { state, get, dispatch };
}

// The previous state when nothing changed, so an answer that changes nothing
// renders nothing.
export function settle<S extends object>(prev: S, next: S): S {
  for (const key of Object.keys(next) as (keyof S)[]) {
    if (!Object.is(prev[key], next[key])) return next;
  }
  return prev;
}
