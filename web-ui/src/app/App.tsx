import { ForcedUpdateModal } from "../components/ForcedUpdateModal";
import { Header, NavBar, ResolverRebuiltNotice, SyncFailedBanner } from "../components/Frame";
import { Toast } from "../components/Toast";
import { AccountView } from "../screens/AccountView";
import { AuthView } from "../screens/AuthView";
import { HomeView } from "../screens/HomeView";
import { SettingsView } from "../screens/SettingsView";
import { useOpened } from "./navigation/useOpened";
import { useAppRoot } from "./useAppRoot";

export function App() {
  const root = useAppRoot();
  useOpened(root.currentTab);
  // The header shows a stopped service as off.
  const phase = root.phase === "unavailable" ? "off" : root.phase;
  const forced = (
    <ForcedUpdateModal
      open={root.forcePending}
      currentVersion={root.update.currentVersion}
      latestVersion={root.update.latestVersion}
      notInstalled={root.updateNotInstalled}
      onInstallUpdate={root.onInstallUpdate}
    />
  );

  // Beneath the lock a notice could not be read: the lock says what it must.
  const toast = !root.forcePending && <Toast toast={root.toast} />;

  if (root.currentTab === "auth") {
    return (
      <div className="min-h-dvh bg-background text-on-surface transition-colors duration-200">
        {toast}
        <AuthView
          onBack={root.onAuthBack}
          onSendLoginCode={root.onSendLoginCode}
          onLoginSuccess={root.onLoginSuccess}
          triggerGlobalNotification={root.triggerGlobalNotification}
          skin={root.skin}
          lastLoginEmail={root.lastLoginEmail}
        />
        {forced}
      </div>
    );
  }

  return (
    <div className="flex h-dvh flex-col bg-background text-on-surface transition-colors duration-200">
      {toast}
      <Header phase={phase} />
      <main className="no-scrollbar flex-1 overflow-y-auto">
        <div className="mx-auto w-full max-w-md px-4 pt-5 pb-28">
          {root.syncFailed && (!root.isLoggedIn || root.accountCached) && <SyncFailedBanner onRetry={root.retryRestore} />}
          {root.resolverNoticeShown && <ResolverRebuiltNotice onDismiss={root.putAwayResolverNotice} />}
          {root.currentTab === "home" && (
            <HomeView
              subscription={root.subscription}
              // The home screen takes the one phase as three views.
              isConnected={root.phase === "connected"}
              isVpnConnecting={root.phase === "connecting"}
              failedAttempts={root.failedAttempts}
              serviceStopped={root.phase === "unavailable"}
              setIsConnected={root.setIsConnected}
              isLoggedIn={root.isLoggedIn}
              sessionSyncing={root.sessionSyncing}
              onTriggerAuth={root.onTriggerAuth}
              guestTrialOffer={root.guestTrialOffer}
              exitCountryCode={root.exitCountryCode}
              nativeDownloadSpeed={root.nativeDownloadSpeed}
              nativeUploadSpeed={root.nativeUploadSpeed}
              updateAvailable={root.update.available}
              latestVersion={root.update.latestVersion}
              releaseNotes={root.update.notes}
              onInstallUpdate={root.onInstallUpdate}
              onTriggerRenew={root.onTriggerRenew}
            />
          )}
          {root.currentTab === "settings" && <SettingsView root={root} />}
          {root.currentTab === "account" && <AccountView root={root} />}
        </div>
      </main>
      <NavBar current={root.currentTab} onSelect={root.goTab} />
      {forced}
    </div>
  );
}
