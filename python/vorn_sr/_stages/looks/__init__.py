"""Exact looks: laws found by linear algebra before any search (polynomials,
power laws, sums of dictionary terms, sparse rational functions of
monomials), all sharing one forward selection, one pruning and one snapping
of coefficients (sparse.py). They are pure functions of arrays, importing
the formula algebra, the problem and selection (whose exactness rule
judges what they find), never a stage.
"""
