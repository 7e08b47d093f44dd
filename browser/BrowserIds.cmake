# The browser extension's native host and the one extension each browser lets talk to it, for
# the extension's manifest and the host manifests the program writes. Chromium-based browsers
# derive the extension's id from the public key in its manifest.
set(LARKSPAN_BROWSER_HOST_NAME "org.larkspan.host")
set(LARKSPAN_FIREFOX_EXTENSION_ID "browser-extension@larkspan.org")
set(LARKSPAN_CHROME_EXTENSION_ID "nohjkpjpdamniiiggpjoakacbpbficha")
set(LARKSPAN_CHROME_EXTENSION_KEY
  "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAvbVlrbdYn4jtsnLvG0ptGwH8bN1jKt5fibnU99CNmbr2izS1Z4ChZX6r6Buzm8DaKymqqt/5+RMMTuckpot2pCjjCsphKFbAXjUNsJ4KjPvTeo7I1ZpI2YzIOmdMEy9SWJh+W6SJ99ho+d4x+y4tiF0CjU1E+Pxm1RIYwucV17Vlgdk9kWxs6Hu3EgWvawem3jK8qap//7B6qK/Daz0P+FBz5H1btiEfSFiFKHRC5BxcKxKWHmmYDvY8+JZUAuDXloKGjlTAMdiKg2kLii10yy09vn3k84KoT13882ngFRrdiPeo3IZ6TVIzXFVVOWMzdpfkWc4srKFZ3X1iWdlgoQIDAQAB")
# What the code that writes the host manifests is compiled with.
set(LARKSPAN_BROWSER_ID_DEFINITIONS
  "LARKSPAN_BROWSER_HOST_NAME=\"${LARKSPAN_BROWSER_HOST_NAME}\";LARKSPAN_FIREFOX_EXTENSION_ID=\"${LARKSPAN_FIREFOX_EXTENSION_ID}\";LARKSPAN_CHROME_EXTENSION_ID=\"${LARKSPAN_CHROME_EXTENSION_ID}\"")
