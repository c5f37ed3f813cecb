// The agent header's version badge: the status badge whose icon follows what
// is known of the version, not merely whether the agent was found.
import { Check, TriangleAlert } from 'lucide-react';
import type { BadgeTone } from '../shell/versionText';

export function VersionBadge({ tone, text }: { tone: BadgeTone; text: string }) {
  return (
    <span className={tone === 'off' ? 'status' : `status ${tone}`}>
      {tone === 'on' ? (
        <Check className="icon" aria-hidden="true" />
      ) : tone === 'warn' ? (
        <TriangleAlert className="icon" aria-hidden="true" />
      ) : (
        <span className="dot" />
      )}
      {text}
    </span>
  );
}
