// The onboarding page's two buttons. Each invokes its application command through the bridge
// the shell injects; the answer is not awaited (the window may close or the application end
// before it comes). Without a bridge the call throws and the page only says so in its console.
"use strict";

function invokeCommand(command) {
  try {
    window.__CORVANE__.core.invoke(command);
  } catch (e) {
    console.log("invoke unavailable:", command);
  }
}

document.addEventListener("DOMContentLoaded", () => {
  document.getElementById("continue").addEventListener("click", () => {
    invokeCommand("onboarding_continue");
  });
  document.getElementById("quit").addEventListener("click", () => {
    invokeCommand("onboarding_quit");
  });
});
