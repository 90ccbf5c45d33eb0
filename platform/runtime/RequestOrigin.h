// The web origin of the page behind the request being served ("https://sign.example.com"), as
// the browser extension reports it in the request's top-level "origin" member. Only the extension
// can reach the host, and it overwrites whatever a page put there, so the value names the page the
// browser actually loaded. It is kept for one request: the host's dispatch sets it before the
// handler runs and clears it afterwards, and the selection dialog and the PIN prompts read it to
// say who is asking. Empty when the request carried none (older callers, tessora-nmclient).
#pragma once

#include <string>
#include <string_view>

void SetRequestOrigin(std::string_view origin);
void ClearRequestOrigin();
const std::string& CurrentRequestOrigin();
