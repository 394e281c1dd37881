// replaced by the GTK layer
