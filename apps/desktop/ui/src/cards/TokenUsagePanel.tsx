// Recent token usage of one profile's key.
import { RefreshCw } from 'lucide-react';
import type { AgentProfile } from '../core/schemas';
import { formatSpan } from '../format/dates';
import { abbreviateCount, formatInteger } from '../format/numbers';
import { translate, translateMessage } from '../i18n/translate';
import { checkedAt } from '../shell/labels';

function Count({ n }: { n: string }) {
  return <span title={`${formatInteger(n)} tokens`}>{abbreviateCount(n)}</span>;
}

export function TokenUsagePanel({
  profile,
  refresh,
  disabled = false,
  loading = false,
}: {
  profile: AgentProfile | undefined;
  refresh?: () => void;
  disabled?: boolean;
  loading?: boolean;
}) {
  const u = profile?.tokenUsage ?? null;
  const e = profile?.tokenUsageError ?? null;
  const heading = translate('最近 Token 消耗');
  const span = u ? formatSpan(u.from, u.to) : null;
  return (
    <section className="token-usage" aria-label={heading} aria-busy={loading}>
      <div className="token-heading">
        <span>{heading}</span>
        {refresh && (
          <button
            type="button"
            className="button ghost token-refresh"
            aria-label={translate('查询用量')}
            title={translate('查询用量')}
            disabled={disabled || !profile?.hasKey}
            onClick={refresh}
          >
            <RefreshCw className={loading ? 'icon spinning' : 'icon'} aria-hidden="true" />
          </button>
        )}
      </div>
      <div className="token-total">
        {u ? (
          <>
            <strong className="num">
              <Count n={u.totalTokens} />
            </strong>{' '}
            tokens
            <span className="token-breakdown num">
              {translate('输入')} <Count n={u.inputTokens} /> · {translate('输出')} <Count n={u.outputTokens} />
            </span>
          </>
        ) : (
          translate(e ? '暂不可用' : profile?.hasKey ? '待查询' : '—')
        )}
      </div>
      {u && (
        <details className="token-scope">
          <summary>
            {u.requestCount === 0 ? translate('暂无消耗记录') : translate('最近 {p0} 条日志 · {p1} 次调用', { p0: u.recordCount, p1: u.requestCount })}
            {e && translate(' · 上次结果')}
          </summary>
          <div className="num">{translate('总计：{p0} tokens', { p0: formatInteger(u.totalTokens) })}</div>
          <div className="num">{translate('输入：{p0} tokens', { p0: formatInteger(u.inputTokens) })}</div>
          <div className="num">{translate('输出：{p0} tokens', { p0: formatInteger(u.outputTokens) })}</div>
          <p>{translate('1K = 1,000 · 1M = 1,000,000 · 1B = 1,000,000,000 tokens。缩写最多保留两位小数，总计为输入加输出。')}</p>
          <p>{translate('仅统计此 Key 返回的最近日志，最多 1,000 条，不代表全部历史。共用 Key 时包含所有使用方。')}</p>
          {span && <p>{span}</p>}
          <p>{checkedAt(u.fetchedAt)}</p>
        </details>
      )}
      {!u && !e && <div className="token-hint">{translate('按此 Key 查询输入与输出 Token')}</div>}
      {e && (
        <div className="token-error" role="status">
          {translateMessage(e.message)}
        </div>
      )}
    </section>
  );
}
