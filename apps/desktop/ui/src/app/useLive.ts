// Whether the shell is still mounted, and the generation every late answer
// is checked against: raised whenever what the user looks at changes.
import { useEffect, useRef, type MutableRefObject } from 'react';

export interface Live {
  generation: MutableRefObject<number>;
  mounted: MutableRefObject<boolean>;
}

export function useLive(): Live {
  const generation = useRef(0);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      generation.current++;
    };
  }, []);
  return { generation, mounted };
}
