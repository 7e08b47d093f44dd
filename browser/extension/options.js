"use strict";
const api = globalThis.browser ?? globalThis.chrome;
const field = document.getElementById("smallFileMiB");
const saved = document.getElementById("saved");

api.storage.local.get({ smallFileMiB: globalThis.LARKSPAN_SMALL_FILE_MIB }).then((stored) => {
  field.value = stored.smallFileMiB;
});

field.addEventListener("change", () => {
  const mib = Number(field.value);
  if (!Number.isFinite(mib) || mib < 0) {
    saved.textContent = "Give a size of 0 or more.";
    return;
  }
  api.storage.local.set({ smallFileMiB: mib }).then(() => {
    saved.textContent = "Saved.";
  });
});
