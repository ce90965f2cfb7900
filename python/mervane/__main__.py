"""The `mervane` console command and `python -m mervane`."""

import sys


def main() -> None:
    from mervane._mervane import cli_main

    sys.exit(cli_main(sys.argv[1:]))


if __name__ == "__main__":
    main()
