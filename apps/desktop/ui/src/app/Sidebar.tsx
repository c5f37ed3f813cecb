// The sidebar: brand, navigation and the version link.
import { House, Settings, ShieldCheck } from 'lucide-react';
import { agentNames, productName } from '../vocabulary';
import { agentIds } from '../core/schemas';
import { translate } from '../i18n/translate';
import { useShell } from '../shell/context';
import type { Page } from '../shell/routes';
import { BrandIcon } from '../shell/views';

export function Sidebar() {
  const shell = useShell();
  const item = (page: Page, icon: React.ReactNode, label: string) => (
    <button
      key={page}
      type="button"
      className={shell.page === page ? 'navitem active' : 'navitem'}
      aria-current={shell.page === page ? 'page' : undefined}
      onClick={() => shell.navigate(page)}
    >
      {icon}
      <span>{label}</span>
    </button>
  );
  return (
    <aside className="sidebar">
      <div className="brand">
        <BrandIcon id="site" className="brand-logo" />
        <span className="brand-logo-name">{productName}</span>
      </div>
      <div className="subbrand">{translate('本地 Agent 配置器')}</div>
      <nav aria-label={translate('主导航')}>
        {item('home', <House className="icon" aria-hidden="true" />, translate('首页'))}
        <div className="navcap">AGENTS</div>
        {agentIds.map((id) => item(id, <BrandIcon id={id} />, agentNames[id]))}
        <div className="navcap nav-preferences">{translate('偏好')}</div>
        {item('settings', <Settings className="icon" aria-hidden="true" />, translate('设置'))}
      </nav>
      <div className="asidefoot">
        <button type="button" className="version-link" aria-label={translate('应用更新')} onClick={() => shell.navigate('settings')}>
          <ShieldCheck className="icon" aria-hidden="true" />
          {shell.workspace ? `v${shell.workspace.appVersion}` : productName}
          {shell.updateAvailable && <span className="update-badge">{translate('有更新')}</span>}
        </button>
      </div>
    </aside>
  );
}
