"""Start-up cost alone: an empty program."""
