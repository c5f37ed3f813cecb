// Small views the pages share.
import { Archive, Check, ExternalLink } from 'lucide-react';
import type { AgentId } from '../core/schemas';
import { translate } from '../i18n/translate';
import { brandImages } from './brandImages';
import { useShell } from './context';

// The agent's mark ("site" is the product's); the stylesheet sizes it where it stands.
export function BrandIcon({ id, className = '' }: { id: AgentId | 'site'; className?: string }) {
  return (
    <img
      className={`icon brand-icon brand-${id}${className ? ` ${className}` : ''}`}
      src={brandImages[id]}
      alt=""
      aria-hidden="true"
      width={32}
      height={32}
      draggable={false}
    />
  );
}

export function AgentGlyph({ id, large = false }: { id: AgentId | 'site' | 'original'; large?: boolean }) {
  return (
    <span className={`glyph ${id}${large ? ' large' : ''}`}>{id === 'original' ? <Archive className="icon" aria-hidden="true" /> : <BrandIcon id={id} />}</span>
  );
}

export function StatusBadge({ on = false, text }: { on?: boolean; text: string }) {
  return (
    <span className={on ? 'status on' : 'status'}>
      {on ? <Check className="icon" aria-hidden="true" /> : <span className="dot" />}
      {text}
    </span>
  );
}

export function InstallGuideButton({ agent, label = '安装指南', primary = false }: { agent: AgentId; label?: string; primary?: boolean }) {
  const shell = useShell();
  return (
    <button type="button" className={`button ghost${primary ? ' primary' : ''} install-guide`} onClick={() => shell.openInstallGuide(agent)}>
      <ExternalLink className="icon" aria-hidden="true" />
      {translate(label)}
    </button>
  );
}

// Text whose hyphenated names ("x-terminal-emulator") must not break at a
// hyphen: each such word is kept on one line.
export function WholeWords({ text }: { text: string }) {
  // Odd parts are the hyphenated words (the split's captured group).
  return (
    <>
      {text.split(/([\w.]+(?:-[\w.]+)+)/).map((part, i) =>
        i % 2 === 1 ? (
          <span key={i} className="nowrap">
            {part}
          </span>
        ) : (
          part
        ),
      )}
    </>
  );
}
