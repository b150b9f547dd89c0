// Stand-in page: proves the document, its script and style sheet come from the
// embedded table, and shows the answer of one command through the bridge.
const root = document.getElementById("root");
root.innerHTML = '<h1>Quorvelin</h1><div class="card"><p id="status">shell test page</p><code id="answer"></code></div>';
document.documentElement.dataset.scriptLoaded = "1";
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvelin;
if (handler) {
  handler.postMessage({ cmd: "select_line", args: { id: "line-1" } }).then(
    (reply) => { document.getElementById("answer").textContent = JSON.stringify(reply); },
    (error) => { document.getElementById("answer").textContent = "rejected: " + error; });
}
