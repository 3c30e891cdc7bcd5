// The web channel that carries the bridge to the routing page.
#pragma once

#include <QQmlWebChannel>

// Adds only its destructor (no meta-object of its own), so the window's web view takes it as a
// plain QQmlWebChannel. GUI thread only.
class WebUIControllerWebChannel : public QQmlWebChannel {
public:
    WebUIControllerWebChannel();
    // Takes the published objects off the channel first, so a page still attached never reaches
    // an object that is being destroyed.
    ~WebUIControllerWebChannel() override;
};
