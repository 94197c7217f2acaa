"""Selection: what the frame weighs a front with. Constants refitted and
entries confirmed on all rows, the one rule of what is exact
(exactness.py), the least-squares line
as a floor, pole and box checks, the held-out verdict, description length
for few rows, and the search for a shorter exact form. It imports the
formula algebra, the problem and the engine, never a stage.
"""
