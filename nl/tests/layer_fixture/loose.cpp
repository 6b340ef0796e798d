// A source in no subsystem folder.
