// Release notes as GitHub-flavoured Markdown: no raw HTML, no images loaded,
// and only web links, opened outside through the core.
import Markdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { coreClient, type CoreClient } from '../core/client';
import { errorText } from '../core/errors';
import { translate } from '../i18n/translate';
import { useLocale } from '../i18n/useLocale';

export interface ReleaseNotesProps {
  notes: string;
  onError: (message: string) => void;
  client?: CoreClient;
}

export const webLink = /^https?:\/\//i;

export function ReleaseNotes({ notes, onError, client = coreClient }: ReleaseNotesProps) {
  useLocale();
  const components: Components = {
    a({ href, children }) {
      if (typeof href !== 'string' || !webLink.test(href)) return <>{children}</>;
      return (
        <a
          href={href}
          target="_blank"
          rel="noopener noreferrer"
          referrerPolicy="no-referrer"
          onClick={(e) => {
            e.preventDefault();
            client.openWebLink(href).catch((err: unknown) => onError(errorText(err)));
          }}
        >
          {children}
        </a>
      );
    },
    img({ alt }) {
      return <>{alt ?? ''}</>;
    },
    table({ children }) {
      return (
        <div className="markdown-table">
          <table>{children}</table>
        </div>
      );
    },
  };
  return (
    <div className="release-notes" role="region" aria-label={translate('更新说明')}>
      <Markdown remarkPlugins={[remarkGfm]} skipHtml components={components}>
        {notes}
      </Markdown>
    </div>
  );
}
