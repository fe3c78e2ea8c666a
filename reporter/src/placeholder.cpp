// Replaced as the reporter lands.
