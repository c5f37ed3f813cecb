// zod, configured for this page: its fast path compiles parsers with
// `new Function`, which the page's content security policy forbids.
import { z } from 'zod';

z.config({ jitless: true });

export { z };
