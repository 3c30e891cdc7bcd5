// The application window: its only content is the routing page, on the window's web channel.
import QtQuick
import QtWebEngine

Window {
    width: 1200
    height: 680
    visible: true
    title: qsTr(TITLE)

    WebEngineView {
        anchors.fill: parent
        url: "qrc:/routing-web-ui.html"
        webChannel: routingChannel
    }
}
