// placeholder: the command-line parser is being written
