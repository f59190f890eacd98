#pragma once
// What the user sees of an invitation link: the consent dialog and the toasts of the
// join, over the window the hook returns.
//
//   DeepLinkHandler::Hooks hooks{.signedIn = ...};
//   addLinkPrompts(hooks, [w]() -> QWidget* { return w; });
//   links.setHooks(std::move(hooks));

#include <functional>

#include "links/deep_link_handler.h"

class QWidget;

namespace vq::app {

// Sets hooks.askConsent and hooks.notify; `window` returns nullptr while there is none.
void addLinkPrompts(DeepLinkHandler::Hooks& hooks, std::function<QWidget*()> window);

}  // namespace vq::app
