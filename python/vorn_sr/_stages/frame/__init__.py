"""The frame around the stages: the strategies (which stages run, in what
order, with what engine settings), the default strategy's choice of formula
on held-out rows or by description length, and data of any magnitude scaled
for the stages and written back over the user's columns. It imports every
room below it and is read only by the estimator.
"""
