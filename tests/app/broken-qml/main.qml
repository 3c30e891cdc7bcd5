// A window file whose root object cannot be created: a test build of the shell carries it, to
// show that the application then exits with -1.
import QtQuick

Window {
    width: 1200
    height: 680
    visible: true
    propertyThatNoWindowHas: 1
}
