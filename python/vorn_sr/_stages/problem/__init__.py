"""The problem a fit hands its stages: one value with the data and every
setting, the rows a search sees or holds out, and what it is built from (the
budget, the verbose callback, row weights, and the units plan parsed from
unit strings). It imports only the formula algebra.
"""
