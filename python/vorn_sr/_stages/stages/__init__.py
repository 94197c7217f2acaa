"""The stages a strategy composes, and the one interface they share
(stage.py): the exact looks, the units reduction, the power-law factor, the
search over formulas without constants, the search over every column and
the sums of terms. A stage imports the rooms below it, never another stage
and never the frame.
"""
