import QtQuick
import QtQuick.Controls

// The frame of a page: its title over its body.
Column {
    id: page

    property string title
    default property alias body: bodyColumn.data

    spacing: 20

    Label {
        text: page.title
        font.pixelSize: 18
        font.weight: Font.DemiBold
    }

    Column {
        id: bodyColumn
        width: page.width
        spacing: 16
    }
}
