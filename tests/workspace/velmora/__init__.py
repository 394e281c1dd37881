"""Stand-in for the Velmora workspace server, used by the shell's tests and demo.

It answers the few endpoints the shell talks to, records every request in a
journal, and can be told to misbehave (see velmora.modes).
"""
