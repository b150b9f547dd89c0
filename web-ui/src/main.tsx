import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/index.css";

const mount = document.getElementById("root");
if (mount) {
  createRoot(mount).render(
    <StrictMode>
      <div />
    </StrictMode>,
  );
}
