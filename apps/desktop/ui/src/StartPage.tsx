// The first page: reads the workspace from the core once and shows it in the
// stored locale. The workspace screens replace it.
import { useEffect, useState } from 'react';
import { coreClient, type CoreClient } from './core/client';
import { isCoreError } from './core/errors';
import type { Bootstrap } from './core/schemas';
import { setLocale, translate, translateMessage } from './i18n/translate';
import { useLocale } from './i18n/useLocale';

type State = { kind: 'loading' } | { kind: 'ready'; data: Bootstrap } | { kind: 'failed'; message: string };

export function StartPage({ client = coreClient }: { client?: CoreClient }) {
  useLocale();
  const [state, setState] = useState<State>({ kind: 'loading' });

  useEffect(() => {
    let live = true;
    client.bootstrap().then(
      (data) => {
        if (!live) return;
        setLocale(data.settings.locale);
        setState({ kind: 'ready', data });
      },
      (e: unknown) => {
        if (!live) return;
        const message = isCoreError(e) || e instanceof Error ? e.message : '';
        setState({ kind: 'failed', message: message ? translateMessage(message) : translate('操作未完成，请重试。') });
      },
    );
    return () => {
      live = false;
    };
  }, [client]);

  return (
    <main className="start">
      {client.mode === 'browser' && <div className="preview-bar">{translate('浏览器预览 · 本地文件管理请使用桌面应用')}</div>}
      <header>
        <h1>Corvana</h1>
        <p className="subbrand">{translate('本地 Agent 配置器')}</p>
      </header>
      {state.kind === 'loading' && <p className="loading">{translate('正在读取本地工作空间…')}</p>}
      {state.kind === 'failed' && (
        <p className="error" role="alert">
          {state.message}
        </p>
      )}
      {state.kind === 'ready' && <Workspace data={state.data} />}
    </main>
  );
}

function Workspace({ data }: { data: Bootstrap }) {
  return (
    <section className="workspace" data-testid="workspace">
      <h2>{translate('你的 Agent 工作空间')}</h2>
      <p>
        {translate('应用版本')} <span className="version">{data.appVersion}</span>
      </p>
      <p className="site">{translate(data.site.maskedKey === null ? '本站 Key 未设置' : '本站 Key 已保存')}</p>
      <h3>{translate('我的 Agent')}</h3>
      <ul className="agents">
        {data.agents.map((a) => (
          <li key={a.agentId} data-agent={a.agentId}>
            <span className="name">{a.name}</span>{' '}
            <span className="status">{translate(a.executable.status === 'found' ? '已安装' : '未安装')}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}
