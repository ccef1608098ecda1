import { useCallback, useEffect, useRef } from "react";

// Whether the component is still mounted: answers that arrive after it is gone are dropped.
export function useAlive(): () => boolean {
  const alive = useRef(false);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return useCallback(() => alive.current, []);
}
