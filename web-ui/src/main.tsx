import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { I18nProvider } from "./app/i18n";
import { ErrorBoundary } from "./components/ErrorBoundary";
import { installOpeningGuard } from "./lib/openingGuard";
import { pauseAnimationsWhileHidden } from "./lib/pulse";
import "./styles/index.css";

pauseAnimationsWhileHidden();
installOpeningGuard();
const mount = document.getElementById("root");
if (mount) {
  createRoot(mount).render(
    <StrictMode>
      <ErrorBoundary>
        <I18nProvider>
          <App />
        </I18nProvider>
      </ErrorBoundary>
    </StrictMode>,
  );
}
