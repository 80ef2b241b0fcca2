// A value that follows another at most once per interval: a view over a list that changes many
// times a second (the queue during a run of small files) redraws a few times a second instead.
import { useEffect, useRef, useState } from "react";

export function useThrottled<T>(value: T, ms: number): T {
  const [shown, setShown] = useState(value);
  const last = useRef(0);
  useEffect(() => {
    if (Object.is(value, shown)) return;
    const t = setTimeout(() => {
      last.current = Date.now();
      setShown(value);
    }, Math.max(0, last.current + ms - Date.now()));
    return () => clearTimeout(t);
  }, [value, shown, ms]);
  return shown;
}
